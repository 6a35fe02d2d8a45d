# lf_library(NAME DIR [DEPS ...]): a static library of every .cpp directly in
# DIR (and in the listed sub folders), so that adding a source file needs no
# CMake edit.
function(lf_library name)
  cmake_parse_arguments(LF "" "" "DIRS;DEPS" ${ARGN})
  set(sources)
  foreach(dir ${LF_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "// placeholder: ${name} has no sources yet\n")
    set(sources ${stub})
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${LF_DEPS})
endfunction()
