# Holds the dependency rule between the source folders (ARCHITECTURE.md):
# reads the #include lines of every source file and fails on an include of
# a folder the including folder may not see, of a header a subfolder may
# not see, of a codec by the imageio core, of the main window outside the
# frame, or of Qt outside the folders that may use it.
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
set(may_pluginhost platform)
set(may_qtadapters platform imagemodel processing imageio)
set(may_app platform imagemodel processing imageio pluginhost qtadapters)
# The folders that may include Qt's headers.
set(qt_folders qtadapters app)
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
      foreach(edge ${inner_edges})
        string(REPLACE ">" ";" edge ${edge})
        list(GET edge 0 subfolder)
        list(GET edge 1 header)
        if(name MATCHES "^${subfolder}/" AND line MATCHES "#[ \t]*include[ \t]*\"${header}\"")
          string(APPEND faults "  ${name}: ${subfolder}/ may not include ${header} (${line})\n")
        endif()
      endforeach()
      if(name MATCHES "^imageio/" AND NOT name MATCHES "^imageio/codecs/" AND NOT name IN_LIST core_codec_includers
         AND line MATCHES "#[ \t]*include[ \t]*\"imageio/codecs/" AND NOT line MATCHES "\"imageio/codecs/codec\\.h\"")
        string(APPEND faults "  ${name}: the imageio core may not include a codec (${line})\n")
      endif()
      if(line MATCHES "#[ \t]*include[ \t]*\"app/mainform\\.h\"" AND NOT name MATCHES "${main_window_includers}")
        string(APPEND faults "  ${name}: only the frame and its command sets include the main window (${line})\n")
      endif()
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
