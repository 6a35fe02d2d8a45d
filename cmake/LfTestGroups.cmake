# Included by CTest (through TEST_INCLUDE_FILES) for one GoogleTest program:
# lists its cases and adds them as a few CTest tests of about LF_GROUP_SIZE
# cases each, one process per group. Starting a sanitizer program costs
# most of a processor-second, which one process per case paid ~1,200 times.
#
# Groups hold whole suites where they fit, and are named after them
# ("test_imageio:TiffCodec,TiffTools"), so `ctest -R Tiff` still selects a
# suite. Four kinds of group, never mixed:
#   own           the program's own cases
#   tools         cases the GoogleTest filter LF_TOOLS matches: label "tools"
#   quiet         cases LF_QUIET (a regular expression) matches: run
#                 without the leak check at exit (LF_QUIET_ENV)
#   quiet tools   both
# The list is remembered in LF_CACHE and made again when the program is newer.
#
# Inputs: LF_NAME LF_EXE LF_WORKDIR LF_TOOLS LF_QUIET LF_ENV LF_QUIET_ENV
#         LF_CACHE LF_SETTINGS (the file that set these) LF_GROUP_SIZE LF_TIMEOUT

if(NOT EXISTS "${LF_EXE}")
  add_test("${LF_NAME}_NOT_BUILT" "${LF_EXE}")
  return()
endif()

# Full case names ("Suite.Case", "Prefix/Suite.Case/0") of the program,
# optionally through a GoogleTest filter.
function(lf_list_cases out filter)
  set(args --gtest_list_tests)
  if(filter)
    list(APPEND args "--gtest_filter=${filter}")
  endif()
  execute_process(COMMAND "${LF_EXE}" ${args} WORKING_DIRECTORY "${LF_WORKDIR}"
    OUTPUT_VARIABLE text RESULT_VARIABLE rc TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${LF_EXE} --gtest_list_tests failed (${rc}):\n${text}")
  endif()
  # One entry per line; a semicolon in a comment must not split a line.
  string(REPLACE ";" "," text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(cases "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #]+\\.)( +#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(suite AND line MATCHES "^  ([^ #]+)( +#.*)?$")
      list(APPEND cases "${suite}${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out} "${cases}" PARENT_SCOPE)
endfunction()

# Writes the add_test calls of one kind of group into the variable text.
function(lf_write_groups kind cases)
  if(NOT cases)
    return()
  endif()
  set(suffix "")
  set(labels "")
  set(env "${LF_ENV}")
  if(kind MATCHES "tools")
    set(suffix "[tools]")
    set(labels "LABELS tools")
  endif()
  if(kind MATCHES "quiet")
    string(APPEND suffix "[no leak check]")
    set(env "${LF_QUIET_ENV}")
  endif()
  # Suites in order, each with its cases.
  set(suites "")
  foreach(case IN LISTS cases)
    string(REGEX REPLACE "\\.[^.]*$" "" suite "${case}")
    string(MAKE_C_IDENTIFIER "${suite}" key)
    if(NOT DEFINED cases_${key})
      list(APPEND suites "${suite}")
      set(cases_${key} "")
    endif()
    list(APPEND cases_${key} "${case}")
  endforeach()
  set(group "")
  set(names "")
  set(text "${text}")
  macro(lf_flush)
    if(group)
      list(JOIN group ":" filter)
      list(JOIN names "," title)
      string(APPEND text "add_test([==[${LF_NAME}${suffix}:${title}]==] [==[${LF_EXE}]==] [==[--gtest_filter=${filter}]==])\n"
        "set_tests_properties([==[${LF_NAME}${suffix}:${title}]==] PROPERTIES WORKING_DIRECTORY [==[${LF_WORKDIR}]==]"
        " ENVIRONMENT [==[${env}]==] TIMEOUT ${LF_TIMEOUT} ${labels})\n")
      set(group "")
      set(names "")
    endif()
  endmacro()
  foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${suite}" key)
    set(mine ${cases_${key}})
    list(LENGTH mine count)
    list(LENGTH group have)
    math(EXPR together "${have} + ${count}")
    if(together GREATER LF_GROUP_SIZE)
      lf_flush()
    endif()
    if(count GREATER LF_GROUP_SIZE)
      # A large suite in parts of about the group size.
      math(EXPR parts "(${count} + ${LF_GROUP_SIZE} - 1) / ${LF_GROUP_SIZE}")
      math(EXPR last "${parts} - 1")
      foreach(part RANGE ${last})
        math(EXPR begin "${part} * ${count} / ${parts}")
        math(EXPR end "(${part} + 1) * ${count} / ${parts}")
        math(EXPR length "${end} - ${begin}")
        list(SUBLIST mine ${begin} ${length} group)
        math(EXPR number "${part} + 1")
        set(names "${suite}(${number}/${parts})")
        lf_flush()
      endforeach()
    else()
      list(APPEND group ${mine})
      list(APPEND names "${suite}")
    endif()
  endforeach()
  lf_flush()
  set(text "${text}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS "${LF_CACHE}" OR "${LF_EXE}" IS_NEWER_THAN "${LF_CACHE}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${LF_CACHE}"
   OR "${LF_SETTINGS}" IS_NEWER_THAN "${LF_CACHE}")
  lf_list_cases(all "")
  set(tools "")
  if(LF_TOOLS)
    lf_list_cases(tools "${LF_TOOLS}")
  endif()
  set(own_cases "")
  set(tools_cases "")
  set(quiet_cases "")
  set(quiet_tools_cases "")
  foreach(case IN LISTS all)
    set(kind own)
    list(FIND tools "${case}" found)
    if(NOT found EQUAL -1)
      set(kind tools)
    endif()
    if(LF_QUIET AND case MATCHES "${LF_QUIET}")
      set(kind quiet_${kind})
      string(REPLACE "quiet_own" "quiet" kind "${kind}")
    endif()
    list(APPEND ${kind}_cases "${case}")
  endforeach()
  set(text "")
  foreach(kind own tools quiet quiet_tools)
    lf_write_groups(${kind} "${${kind}_cases}")
  endforeach()
  file(WRITE "${LF_CACHE}" "${text}")
endif()
include("${LF_CACHE}")
