# Holds the dependency rule between the source folders (ARCHITECTURE.md):
# reads the #include lines of every source file and fails on an include of
# a folder the including folder may not see, or of Qt outside the folders
# that may use it.
#
#   cmake -DROOT=<source folder> -P check_layers.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "ROOT (the source folder) is not set")
endif()

# Bottom to top; each folder with the project folders it may include
# besides its own.
set(folders platform imagemodel processing imageio pluginhost qtadapters app)
set(may_platform "")
set(may_imagemodel platform)
set(may_processing platform imagemodel)
set(may_imageio platform imagemodel processing)
set(may_pluginhost platform imagemodel)
set(may_qtadapters platform imagemodel processing imageio)
set(may_app platform imagemodel processing imageio pluginhost qtadapters)
# The folders that may include Qt's headers.
set(qt_folders qtadapters app)

set(faults "")
foreach(folder ${folders})
  file(GLOB_RECURSE sources ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp ${ROOT}/${folder}/*.c)
  if(NOT sources)
    # A rule that reads nothing holds nothing.
    message(FATAL_ERROR "no source files under ${ROOT}/${folder}")
  endif()
  foreach(source ${sources})
    file(RELATIVE_PATH name ${ROOT} ${source})
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line ${includes})
      if(line MATCHES "#[ \t]*include[ \t]*\"([A-Za-z0-9_]+)/")
        set(target ${CMAKE_MATCH_1})
        if(target IN_LIST folders AND NOT target STREQUAL folder AND NOT target IN_LIST may_${folder})
          string(APPEND faults "  ${name}: ${folder} may not include ${target}/ (${line})\n")
        endif()
      elseif(line MATCHES "#[ \t]*include[ \t]*<Q[A-Za-z0-9_]*[/>]")
        if(NOT folder IN_LIST qt_folders)
          string(APPEND faults "  ${name}: ${folder} may not include Qt (${line})\n")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "includes against the folder layers:\n${faults}")
endif()
