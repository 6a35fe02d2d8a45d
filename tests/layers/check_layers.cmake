# Holds the dependency rule between the source folders (ARCHITECTURE.md):
# reads the #include lines of every source file and the link lists of every
# folder's CMakeLists.txt, and fails on an include or a link of a folder the
# including folder may not see, of a header a subfolder may not see, of a
# codec by the imageio core, of the main window outside the frame, or of Qt
# outside the folders that may use it. A quoted include is written from the
# tree's root ("imageio/codecs/codec.h"): one written from the including
# file's folder ("../viruzivio.h", "codecs/png.h") hides the folder it
# reaches from a reader, so it is refused, and the edge it takes is checked
# on the file the compiler finds.
#
#   cmake -DROOT=<source folder> -P check_layers.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "ROOT (the source folder) is not set")
endif()

# Bottom to top; each folder with the project folders it may include
# besides its own.
set(folders platform imagemodel processing imageio pluginhost qtadapters worker app)
set(may_platform "")
set(may_imagemodel platform)
set(may_processing platform imagemodel)
set(may_imageio platform imagemodel processing)
set(may_pluginhost platform)
set(may_qtadapters platform imagemodel processing imageio)
# The worker program: the jobs it runs for the editor.
set(may_worker platform imagemodel processing imageio qtadapters)
set(may_app platform imagemodel processing imageio pluginhost qtadapters)
# The folders that may include Qt's headers.
set(qt_folders qtadapters worker app)
# Edges inside a folder, "subfolder>header": the subfolder's files may not
# include the header. The codecs see the IO component only through the
# context of a call (imageio/iocodeccontext.h): the component depends on the
# codecs, never the codecs on it.
set(inner_edges "imageio/codecs>imageio/viruzivio.h")
# The codecs build on the rest of imageio/ (parameters, bounded reader,
# metadata, probes), so those files include no codec header: a reader the
# core needs from a codec is reached through a hook that the IO start-up
# sets. Allowed: the codec record (imageio/codecs/codec.h), which both sides
# share, and these files, with the reason.
set(core_codec_includers
    # The IO start-up: points the hooks at the codecs' functions.
    imageio/ioinit.cpp
    # The IO component, which no codec includes: it calls the multi-page
    # PDF and PostScript writers, the raw-pixel reader, the video frame
    # reader, the JPEG markers' resolution and the metafile player directly.
    imageio/viruzivio.cpp
    imageio/viruzivio_metafile.cpp
    imageio/viruzivio_video.cpp)
foreach(file ${core_codec_includers})
  if(NOT EXISTS ${ROOT}/${file})
    message(FATAL_ERROR "${file}, allowed to include codec headers, no longer exists")
  endif()
endforeach()

# The main window: dialogs and forms see it through app/documenthost.h; only
# the program, the frame's own files and its command sets include it.
set(main_window_includers "^app/(main\\.cpp|mainform[a-z_]*\\.(h|cpp)|[a-z]*commands\\.(h|cpp))$")

# The editor's program runs the worker's main in the workers its template
# makes (platform/workertemplate.h): of worker/, only its program includes
# that header, and only its executable links the worker's jobs.
set(worker_main_edges "app/main.cpp>worker/workermain.h" "app/CMakeLists.txt>worker/CMakeLists.txt")

# The faults of an include (or a link, with the file of the folder's
# library as <path>) from the file <name> of <folder> to the tree file
# <path>, appended to <out>.
function(edge_faults out name folder path line)
  set(found "")
  foreach(edge ${inner_edges})
    string(REPLACE ">" ";" edge ${edge})
    list(GET edge 0 subfolder)
    list(GET edge 1 header)
    if(name MATCHES "^${subfolder}/" AND path STREQUAL header)
      string(APPEND found "  ${name}: ${subfolder}/ may not include ${header} (${line})\n")
    endif()
  endforeach()
  if(name MATCHES "^imageio/" AND NOT name MATCHES "^imageio/codecs/" AND NOT name IN_LIST core_codec_includers
     AND path MATCHES "^imageio/codecs/" AND NOT path STREQUAL "imageio/codecs/codec.h")
    string(APPEND found "  ${name}: the imageio core may not include a codec (${line})\n")
  endif()
  if(path STREQUAL "app/mainform.h" AND NOT name MATCHES "${main_window_includers}")
    string(APPEND found "  ${name}: only the frame and its command sets include the main window (${line})\n")
  endif()
  if("${name}>${path}" IN_LIST worker_main_edges AND (path MATCHES "\\.h$" OR line MATCHES "^lumaforge links "))
    set(${out} "${${out}}${found}" PARENT_SCOPE)
    return()
  endif()
  if(path MATCHES "^([A-Za-z0-9_]+)/")
    set(target ${CMAKE_MATCH_1})
    if(target IN_LIST folders AND NOT target STREQUAL folder AND NOT target IN_LIST may_${folder})
      string(APPEND found "  ${name}: ${folder} may not depend on ${target}/ (${line})\n")
    endif()
  endif()
  set(${out} "${${out}}${found}" PARENT_SCOPE)
endfunction()

# The tree file a quoted include of <name> reaches, where the compiler looks
# for it: beside the including file, then at the root; "" if neither holds it.
function(resolve_include out name written)
  get_filename_component(dir ${name} DIRECTORY)
  foreach(candidate "${dir}/${written}" "${written}")
    cmake_path(NORMAL_PATH candidate)
    if(NOT candidate MATCHES "^\\.\\./" AND EXISTS ${ROOT}/${candidate} AND NOT IS_DIRECTORY ${ROOT}/${candidate})
      set(${out} ${candidate} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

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
      if(line MATCHES "#[ \t]*include[ \t]*\"([^\"]*)\"")
        set(written ${CMAKE_MATCH_1})
        resolve_include(path ${name} ${written})
        if(NOT path)
          string(APPEND faults "  ${name}: reaches no file of the tree (${line})\n")
          continue()
        elseif(NOT path STREQUAL written)
          string(APPEND faults "  ${name}: not written from the tree's root, \"${path}\" (${line})\n")
        endif()
        edge_faults(faults ${name} ${folder} ${path} "${line}")
      elseif(line MATCHES "#[ \t]*include[ \t]*<Q[A-Za-z0-9_]*[/>]")
        if(NOT folder IN_LIST qt_folders)
          string(APPEND faults "  ${name}: ${folder} may not include Qt (${line})\n")
        endif()
      elseif(line MATCHES "#[ \t]*include[ \t]*<(([A-Za-z0-9_]+)/[^>]*)>" AND CMAKE_MATCH_2 IN_LIST folders)
        # A project header in angle brackets takes the same edges.
        edge_faults(faults ${name} ${folder} ${CMAKE_MATCH_1} "${line}")
      endif()
    endforeach()
  endforeach()

  # The links: every lf_library(), add_library() and target_link_libraries()
  # of the folder's CMakeLists.txt, whichever target of the folder links.
  set(lists ${ROOT}/${folder}/CMakeLists.txt)
  if(NOT EXISTS ${lists})
    message(FATAL_ERROR "no ${lists}")
  endif()
  file(READ ${lists} text)
  string(REGEX REPLACE "#[^\n]*" "" text "${text}")
  string(REGEX MATCHALL "(lf_library|add_library|target_link_libraries)[ \t]*\\([^)]*\\)" calls "${text}")
  set(declared FALSE)
  foreach(call ${calls})
    string(REGEX REPLACE "^[a-z_]+[ \t]*\\(|\\)$" "" call "${call}")
    string(REGEX REPLACE "[ \t\r\n]+" ";" call "${call}")
    list(FILTER call EXCLUDE REGEX "^$")
    list(POP_FRONT call target)
    if(target STREQUAL "lf_${folder}")
      set(declared TRUE)
    endif()
    foreach(item ${call})
      if(item MATCHES "^lf_([a-z]+)$" AND CMAKE_MATCH_1 IN_LIST folders)
        edge_faults(faults ${folder}/CMakeLists.txt ${folder} ${CMAKE_MATCH_1}/CMakeLists.txt "${target} links ${item}")
      elseif(item MATCHES "^Qt[0-9]*::" AND NOT folder IN_LIST qt_folders)
        string(APPEND faults "  ${folder}/CMakeLists.txt: ${folder} may not link Qt (${target} links ${item})\n")
      endif()
    endforeach()
  endforeach()
  if(NOT declared)
    # The folder's library is declared some other way: the links above
    # were not read.
    message(FATAL_ERROR "${lists} declares no library lf_${folder}")
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR "includes and links against the folder layers:\n${faults}")
endif()
