# Installs the build into a scratch prefix and checks the installed editor:
# its files are in the program folder, the link in bin/ starts it, and it
# finds its plug-in helper beside itself (not in the build).
#
# The editor itself loads neither FFmpeg nor libcurl as it starts: they
# come with its modules, installed beside it.
#
# Inputs: BUILD (the build folder), PREFIX (scratch, removed before and
# after), PROGRAM_DIR (the program folder under the prefix), SOURCE (the
# source folder: the skins and frames that must be there), HELPER (the
# helper's name; empty in a build without it).

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
  OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}")
endif()

set(folder "${PREFIX}/${PROGRAM_DIR}")
set(expected "${folder}/lumaforge" "${folder}/lumaforge-worker" "${folder}/lumaforge-video.so"
             "${folder}/lumaforge-http.so")
if(HELPER)
  list(APPEND expected "${folder}/${HELPER}")
endif()
file(GLOB skins RELATIVE "${SOURCE}/app" "${SOURCE}/app/Skins/*.skn")
file(GLOB frames RELATIVE "${SOURCE}/app" "${SOURCE}/app/Frames/*.png")
if(NOT skins OR NOT frames)
  message(FATAL_ERROR "no skins or frames in ${SOURCE}/app")
endif()
foreach(file IN LISTS skins frames)
  list(APPEND expected "${folder}/${file}")
endforeach()
foreach(file IN LISTS expected)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${folder}/Plug-Ins")
  message(FATAL_ERROR "not installed: the plug-in folder ${folder}/Plug-Ins")
endif()
if(NOT IS_SYMLINK "${PREFIX}/bin/lumaforge")
  message(FATAL_ERROR "not installed: the link ${PREFIX}/bin/lumaforge")
endif()

# The libraries the editor and its worker program load as they start.
foreach(program lumaforge lumaforge-worker)
  execute_process(COMMAND ldd "${folder}/${program}" OUTPUT_VARIABLE libs ERROR_VARIABLE errors RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ldd ${program} failed (${rc}):\n${errors}")
  endif()
  foreach(lib libavcodec libavformat libswscale libcurl)
    if(libs MATCHES "${lib}\\.so")
      message(FATAL_ERROR "${program} loads ${lib} as it starts:\n${libs}")
    endif()
  endforeach()
endforeach()

# The editor started through the link names the helper it would start.
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=LUMAFORGE_PLUGIN_HELPER
                        "${PREFIX}/bin/lumaforge" --plugin-helper
  OUTPUT_VARIABLE command ERROR_VARIABLE errors RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "lumaforge --plugin-helper failed (${rc}):\n${command}\n${errors}")
endif()
file(REAL_PATH "${folder}/${HELPER}" beside)
if(HELPER AND NOT command STREQUAL "wine ${beside}")
  message(FATAL_ERROR "the installed editor would start \"${command}\", not the helper beside it (${beside})")
endif()
file(REMOVE_RECURSE "${PREFIX}")
message(STATUS "installed and found its helper: ${command}")
