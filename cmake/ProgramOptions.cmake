# Compiler and linker settings of the launchers, one branch per compiler family:
# warnings as errors, hardening, system DLLs only, and reproducible output.

# Warnings for all of the project's own code, the tests included.
add_library(project_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  target_compile_options(project_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Werror)
elseif(MSVC)
  target_compile_options(project_warnings INTERFACE /W4 /WX)
endif()

# Code that goes into the shipped programs: no exceptions or RTTI to pay for,
# and no build paths or compiler banners in the output.
add_library(program_code_options INTERFACE)
target_link_libraries(program_code_options INTERFACE project_warnings)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(program_code_options INTERFACE
    -fno-exceptions -fno-rtti -fno-ident
    -ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
elseif(MSVC)
  target_compile_options(program_code_options INTERFACE /GS /Brepro)
endif()

if(MINGW)
  # Runs the post-link step that GNU ld cannot do itself (run_from_swap.py).
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
endif()

# Links a launcher program, or a program measured against one: statically, so
# that it imports only system DLLs that cannot be planted beside it; with ASLR
# and NX; with no time stamp; on x86, marked as having no SEH handlers; marked
# to run from the page file when started from removable media or the network,
# so that a disc changed while it waits cannot take its code away.
function(configure_launcher_program target)
  target_link_libraries(${target} PRIVATE launch_sequence program_code_options)
  if(MINGW)
    target_link_options(${target} PRIVATE
      -static -s
      -Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-insert-timestamp)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      target_link_options(${target} PRIVATE -Wl,--high-entropy-va)
    else()
      # The code registers no structured exception handler (it is built
      # without exceptions); saying so lets tools that check for SafeSEH
      # accept the file.
      target_link_options(${target} PRIVATE -Wl,--no-seh)
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/run_from_swap.py $<TARGET_FILE:${target}>
      VERBATIM)
  elseif(MSVC)
    set_property(TARGET ${target} PROPERTY MSVC_RUNTIME_LIBRARY "MultiThreaded")
    target_link_options(${target} PRIVATE
      /DYNAMICBASE /NXCOMPAT /HIGHENTROPYVA /MANIFEST:NO /Brepro
      /SWAPRUN:CD /SWAPRUN:NET /RELEASE)
  endif()
endfunction()
