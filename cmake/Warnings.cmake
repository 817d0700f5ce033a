# Warnings are errors in our own code; third-party headers come in as system includes.
function(velmora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                                           -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual
                                           -Wnull-dereference -Wformat=2 -Werror)
  # Sanitizer instrumentation at -O1 makes GCC 12 report maybe-uninitialized inside the standard
  # library (std::regex, std::function); the optimised build keeps the warning as an error.
  if(VELMORA_SANITIZE OR VELMORA_TSAN)
    target_compile_options(${target} PRIVATE -Wno-error=maybe-uninitialized -Wno-maybe-uninitialized)
  endif()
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
endif()
