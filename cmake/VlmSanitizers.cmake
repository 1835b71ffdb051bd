# VLM_SANITIZE chooses the sanitizers every target is built with:
#   OFF                 none
#   ON or address       AddressSanitizer and UndefinedBehaviorSanitizer (the test build)
#   thread              ThreadSanitizer (a build of its own; it cannot be combined with ASan)
set(VLM_SANITIZE OFF CACHE STRING "Sanitizers: OFF, ON/address (ASan+UBSan) or thread (TSan)")
set_property(CACHE VLM_SANITIZE PROPERTY STRINGS OFF ON address thread)

string(TOLOWER "${VLM_SANITIZE}" _vlm_sanitize)
if(_vlm_sanitize STREQUAL "thread")
  # -Wno-tsan: Boost.Asio's fenced blocks call std::atomic_thread_fence, which GCC reports
  # as unsupported by ThreadSanitizer wherever Asio is inlined into our code. The fences are
  # Asio's own; the queues they guard are mutex-protected, which ThreadSanitizer does see.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(_vlm_sanitize STREQUAL "address" OR _vlm_sanitize MATCHES "^(on|yes|true|1)$")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's null and alignment checks guard every pointer use and make about a quarter of
    # the build's compile time. A null pointer followed still stops the test (ASan reports
    # the signal with its stack), and the fuzz build, with Clang, keeps both checks on the
    # code that reads bytes from outside.
    add_compile_options(-fno-sanitize=alignment,null)
  endif()
elseif(NOT _vlm_sanitize MATCHES "^(off|no|false|0|)$")
  message(FATAL_ERROR "VLM_SANITIZE=${VLM_SANITIZE}: use OFF, ON, address or thread")
endif()

# Sanitized code runs several times slower; the tests' time limits are multiplied by this.
if(_vlm_sanitize STREQUAL "thread")
  set(_vlm_timeout_scale 4)
else()
  set(_vlm_timeout_scale 1)
endif()
set(VLM_TEST_TIMEOUT_SCALE ${_vlm_timeout_scale} CACHE STRING "Factor for every test's time limit")
