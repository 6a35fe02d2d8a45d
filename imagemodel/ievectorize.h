#pragma once
// IE_ROW_KERNEL marks a hot row loop that is compiled twice, for AVX2 and
// for the x86-64 baseline; the loader picks the variant once per process.
// Sanitizer builds keep one variant (the loader resolves the choice before
// the sanitizer runtime is ready).

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define IE_ROW_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define IE_ROW_KERNEL
#endif
