# Our own code builds with a strict set of warnings; third-party headers come in as system includes.
# Warnings become errors only where we choose the compiler (our scripts and CI turn VELMORA_WERROR on):
# someone building with another compiler release, or a packager, gets warnings, not a failed build.
option(VELMORA_WERROR "Treat warnings in our own code as errors" OFF)

function(velmora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
                                           -Wnull-dereference -Wformat=2)
  if(VELMORA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # In a unity batch no source is the main file, so a class that holds a type of its file's anonymous
  # namespace looks like a header's class to GCC; that warning only means something for real headers.
  if(CMAKE_UNITY_BUILD)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  # Sanitizer instrumentation (at -O1 above all) makes GCC 12 report uninitialised reads, null dereferences and out-of-bounds writes that
  # cannot happen (inside libstdc++'s <regex> and nlohmann's iterators); GCC's manual advises against
  # -Werror there. The optimised program build, which CI also builds, keeps them all as errors.
  if(VELMORA_SANITIZE OR VELMORA_TSAN)
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized -Wno-error=null-dereference
                        -Wno-error=array-bounds -Wno-error=stringop-overflow)
  endif()
  # -O3 (the Release type) inlines deeper still and brings the same false reports out of libstdc++'s strings
  # and nlohmann's iterators; they stay warnings there. The program's own build (RelWithDebInfo, -O2) keeps
  # them as errors.
  target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Wno-error=null-dereference -Wno-error=array-bounds
                         -Wno-error=stringop-overflow>)
endfunction()

set(VELMORA_SANITIZER_FLAGS "")
if(VELMORA_SANITIZE)
  set(VELMORA_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(VELMORA_TSAN)
  set(VELMORA_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(VELMORA_SANITIZER_FLAGS)
  add_compile_options(${VELMORA_SANITIZER_FLAGS})
  add_link_options(${VELMORA_SANITIZER_FLAGS})
  # ThreadSanitizer runs several times faster at -O1, and the suites it runs are bound by the processor. The
  # AddressSanitizer suites mostly wait on real time and child processes: measured on the whole suite, -O0
  # ran them as fast as -O1 and compiles the program's code a third faster.
  if(VELMORA_TSAN)
    set(velmora_sanitizer_optimization -O1)
  else()
    set(velmora_sanitizer_optimization -O0)
  endif()
  set(VELMORA_SANITIZER_OPTIMIZATION ${velmora_sanitizer_optimization} CACHE STRING
      "Optimisation of the program's code in sanitizer builds")
  add_compile_options($<$<CONFIG:Debug>:${VELMORA_SANITIZER_OPTIMIZATION}>)
endif()

# Line tables and function names are all that crash dumps and sanitizer reports print; full debug info
# (variables, types) costs a fifth of the compile time and most of the link time, for a debugger only.
# VELMORA_FULL_DEBUG_INFO=ON keeps it.
option(VELMORA_FULL_DEBUG_INFO "Emit full debug information (-g) instead of line tables (-g1)" OFF)
if(NOT VELMORA_FULL_DEBUG_INFO)
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
endif()
