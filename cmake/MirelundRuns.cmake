# mirelund_runs(TARGET programs...): a test or benchmark that starts the project's programs is
# given each one's path as a definition, and has it built first. Each program by its short
# name: the definition, the target whose file it names, and what else it needs built.
set(MIRELUND_RUNS_sim      MIRELUND_SIM      mirelund-sim)             # the simulator
set(MIRELUND_RUNS_host     MIRELUND_HOST     mirelund-host)            # the bench host
set(MIRELUND_RUNS_plugin   MIRELUND_PLUGIN   Mirelund mirelund_ui)     # the plug-in and its dialog
set(MIRELUND_RUNS_alpaca   MIRELUND_ALPACA   mirelund-alpaca)          # the Alpaca server
set(MIRELUND_RUNS_guardian MIRELUND_GUARDIAN mirelund-guardian)        # the dead-man's handle
set(MIRELUND_RUNS_indi     INDI_DRIVER       indi_mirelund_telescope indi_tools)  # and INDI_TOOLS
function(mirelund_runs target)
  foreach(program ${ARGN})
    if(NOT DEFINED MIRELUND_RUNS_${program})
      message(FATAL_ERROR "mirelund_runs(${target}): no program \"${program}\"")
    endif()
    set(entry ${MIRELUND_RUNS_${program}})
    list(GET entry 0 definition)
    list(GET entry 1 program_target)
    list(SUBLIST entry 1 -1 built_first)
    target_compile_definitions(${target} PRIVATE ${definition}="$<TARGET_FILE:${program_target}>")
    add_dependencies(${target} ${built_first})
  endforeach()
  # indiserver and its tools, which the INDI rig starts, come as a folder.
  if("indi" IN_LIST ARGN)
    target_compile_definitions(${target} PRIVATE INDI_TOOLS="${CMAKE_BINARY_DIR}/indi-tools/bin")
  endif()
endfunction()

# mirelund_rig_program(NAME sources... [RIG] [INDI_RIG] [LIBS libs...] [RUNS programs...]):
# an executable with tests/fixtures on its include path; RIG adds tests/e2e's rig (Rig.cpp,
# SessionOnSim.h), INDI_RIG that and tests/indi's (IndiRig.cpp); RUNS as mirelund_runs.
function(mirelund_rig_program name)
  cmake_parse_arguments(P "RIG;INDI_RIG" "" "LIBS;RUNS" ${ARGN})
  set(sources ${P_UNPARSED_ARGUMENTS})
  set(includes ${CMAKE_SOURCE_DIR}/tests/fixtures)
  if(P_INDI_RIG)
    list(APPEND sources ${CMAKE_SOURCE_DIR}/tests/indi/IndiRig.cpp)
    list(APPEND includes ${CMAKE_SOURCE_DIR}/tests/indi)
    set(P_RIG TRUE)
  endif()
  if(P_RIG)
    list(APPEND sources ${CMAKE_SOURCE_DIR}/tests/e2e/Rig.cpp)
    list(APPEND includes ${CMAKE_SOURCE_DIR}/tests/e2e)
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${includes})
  target_link_libraries(${name} PRIVATE ${P_LIBS})
  target_compile_options(${name} PRIVATE ${MIRELUND_WARNINGS})
  mirelund_runs(${name} ${P_RUNS})
  # The rig's Host names the bench host; a program that never starts one does not wait for it.
  if(P_RIG AND NOT "host" IN_LIST P_RUNS)
    target_compile_definitions(${name} PRIVATE MIRELUND_HOST="$<TARGET_FILE:mirelund-host>")
  endif()
endfunction()
