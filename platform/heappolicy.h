#pragma once
// The editor's heap, set once at the top of its main: blocks of 4 MB and
// more are mapped apart (a picture's pixels are, imagemodel/iebitmap.cpp,
// from the same size on), smaller ones come from the heap, and up to 16 MB
// of free heap at an arena's top is kept for the next use rather than
// given back. Fresh pages are dear, on a virtual machine above all (a
// 720p frame's 2.7 MB took 8 ms to write into fresh pages, under 1 ms
// into pages the process had used): without it, glibc's own sliding
// thresholds gave every video thumbnail of a folder visited again new
// pages for its picture. The worker keeps a heap of its own rules
// (worker/workermain.cpp).
void UseEditorHeapPolicy();
