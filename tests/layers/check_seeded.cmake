# The layer check run on a small tree with seeded faults (layers/seeded): it
# must fail, and name each seeded fault and no other, so that a check that
# stops reading a kind of include or link fails here.
#
#   cmake -DCHECKER=<check_layers.cmake> -DSEEDED=<seeded tree> -P check_seeded.cmake

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${SEEDED} -P ${CHECKER}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "the layer check passes the seeded tree:\n${output}")
endif()

set(expected
  "processing/CMakeLists.txt: processing may not depend on imageio/ (lf_processing links lf_imageio)"
  "processing/CMakeLists.txt: processing may not link Qt (lf_processing links Qt6::Core)"
  "imageio/codecs/seeded.cpp: not written from the tree's root, \"imageio/viruzivio.h\" (#include \"../viruzivio.h\")"
  "imageio/codecs/seeded.cpp: imageio/codecs/ may not include imageio/viruzivio.h (#include \"../viruzivio.h\")"
  "imageio/codecs/seeded.cpp: not written from the tree's root, \"imageio/codecs/codec.h\" (#include \"codec.h\")"
  "imageio/params.cpp: not written from the tree's root, \"imageio/codecs/png.h\" (#include \"codecs/png.h\")"
  "imageio/params.cpp: the imageio core may not include a codec (#include \"codecs/png.h\")"
  "pluginhost/host.cpp: pluginhost may not depend on imageio/ (#include <imageio/viruzivio.h>)"
  "pluginhost/host.cpp: reaches no file of the tree (#include \"QString\")")
set(missing "")
foreach(fault ${expected})
  string(FIND "${output}" "${fault}" at)
  if(at EQUAL -1)
    string(APPEND missing "  ${fault}\n")
  endif()
endforeach()
# Every fault line names a file of the tree and a reason.
string(REGEX MATCHALL "\n +[a-z]+/[^:\n]+: [^\n]+" reported "${output}")
list(LENGTH reported reported_count)
list(LENGTH expected expected_count)
if(missing OR NOT reported_count EQUAL expected_count)
  message(FATAL_ERROR "the layer check did not report the seeded faults as expected; missing:\n${missing}"
                      "it reported ${reported_count} faults, ${expected_count} were seeded:\n${output}")
endif()
