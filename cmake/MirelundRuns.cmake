# mirelund_runs(TARGET programs...): a test or benchmark that starts the project's programs is
# given each one's path as a definition, and has it built first. The programs, by a short name:
#   sim       MIRELUND_SIM       the simulator
#   host      MIRELUND_HOST      the bench host
#   plugin    MIRELUND_PLUGIN    the plug-in, with its dialog's layout
#   alpaca    MIRELUND_ALPACA    the Alpaca server
#   guardian  MIRELUND_GUARDIAN  the dead-man's handle
#   indi      INDI_DRIVER        the INDI driver, and INDI_TOOLS, the folder of indiserver
function(mirelund_runs target)
  foreach(program ${ARGN})
    if(program STREQUAL "sim")
      target_compile_definitions(${target} PRIVATE MIRELUND_SIM="$<TARGET_FILE:mirelund-sim>")
      add_dependencies(${target} mirelund-sim)
    elseif(program STREQUAL "host")
      target_compile_definitions(${target} PRIVATE MIRELUND_HOST="$<TARGET_FILE:mirelund-host>")
      add_dependencies(${target} mirelund-host)
    elseif(program STREQUAL "plugin")
      target_compile_definitions(${target} PRIVATE MIRELUND_PLUGIN="$<TARGET_FILE:Mirelund>")
      add_dependencies(${target} Mirelund mirelund_ui)
    elseif(program STREQUAL "alpaca")
      target_compile_definitions(${target} PRIVATE MIRELUND_ALPACA="$<TARGET_FILE:mirelund-alpaca>")
      add_dependencies(${target} mirelund-alpaca)
    elseif(program STREQUAL "guardian")
      target_compile_definitions(${target} PRIVATE MIRELUND_GUARDIAN="$<TARGET_FILE:mirelund-guardian>")
      add_dependencies(${target} mirelund-guardian)
    elseif(program STREQUAL "indi")
      target_compile_definitions(${target} PRIVATE INDI_DRIVER="$<TARGET_FILE:indi_mirelund_telescope>"
                                                   INDI_TOOLS="${CMAKE_BINARY_DIR}/indi-tools/bin")
      add_dependencies(${target} indi_mirelund_telescope indi_tools)
    else()
      message(FATAL_ERROR "mirelund_runs(${target}): no program \"${program}\"")
    endif()
  endforeach()
endfunction()

# mirelund_rig_program(NAME sources... [RIG] [INDI_RIG] [LIBS libs...] [RUNS programs...]):
# an executable with tests/fixtures on its include path; RIG adds tests/e2e's rig (Rig.cpp,
# SessionOnSim.h), INDI_RIG that and tests/indi's (IndiRig.cpp); RUNS as mirelund_runs.
# Requires CMake 3.3 or later for IN_LIST.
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
