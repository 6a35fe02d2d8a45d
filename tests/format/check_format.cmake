# Holds every C++ source file of the tree to the layout of `.clang-format`:
# fails, naming the files, when clang-format would change one of them.
# `clang-format -i <file>` puts a file right.
#
#   cmake -DROOT=<source folder> -P check_format.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "ROOT (the source folder) is not set")
endif()

# The version matters: another major version lays out some lines apart.
# scripts/install-deps.sh installs Debian's.
find_program(CLANG_FORMAT NAMES clang-format REQUIRED)

set(folders app bench fuzz imageio imagemodel pluginhost platform processing qtadapters tests worker)
set(files "")
foreach(folder IN LISTS folders)
  file(GLOB_RECURSE found RELATIVE "${ROOT}" "${ROOT}/${folder}/*.cpp" "${ROOT}/${folder}/*.h")
  list(APPEND files ${found})
endforeach()
list(SORT files)
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no source files found under ${ROOT}")
endif()

# One run over all files; each line clang-format would change is reported
# as "<file>:<line>:<column>: error: code should be clang-formatted".
execute_process(COMMAND "${CLANG_FORMAT}" --style=file --dry-run --Werror ${files}
                WORKING_DIRECTORY "${ROOT}" RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE report)
if(NOT status EQUAL 0)
  string(REGEX MATCHALL "[^\n:]+:[0-9]+:[0-9]+: error" places "${report}")
  set(unformatted "")
  foreach(place IN LISTS places)
    string(REGEX REPLACE ":[0-9]+:[0-9]+: error$" "" file "${place}")
    list(APPEND unformatted "${file}")
  endforeach()
  list(REMOVE_DUPLICATES unformatted)
  if(NOT unformatted)
    message(FATAL_ERROR "clang-format failed:\n${report}")
  endif()
  list(JOIN unformatted "\n  " listed)
  message(FATAL_ERROR "not laid out as .clang-format says (run clang-format -i on them):\n  ${listed}")
endif()
message(STATUS "${count} files laid out as .clang-format says")
