# libFuzzer targets, one per parser of outside input (scripts/fuzz.sh builds and runs them). Off by
# default: they need clang, and every object of the core is rebuilt with the fuzzer's
# instrumentation and AddressSanitizer + UndefinedBehaviorSanitizer.
option(QUILLOMER_FUZZ "Build the libFuzzer targets under fuzz/ (needs clang)" OFF)
if(QUILLOMER_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUILLOMER_FUZZ needs clang (configure with CXX=clang++-16)")
  endif()
  set(QUILLOMER_FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_compile_options(quillomer_asio PUBLIC ${QUILLOMER_FUZZ_SANITIZE} -fsanitize=fuzzer-no-link)
  target_link_options(quillomer_asio PUBLIC ${QUILLOMER_FUZZ_SANITIZE})
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    # Older clang implements what libstdc++'s <expected> needs but does not announce it.
    target_compile_options(quillomer_asio PUBLIC -Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L)
  endif()

  file(GLOB QUILLOMER_FUZZ_TARGET_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/targets/*.cpp)
  add_library(quillomer_fuzz_targets STATIC ${QUILLOMER_FUZZ_TARGET_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/registry.cpp)
  target_include_directories(quillomer_fuzz_targets PUBLIC ${CMAKE_SOURCE_DIR}/fuzz)
  target_link_libraries(quillomer_fuzz_targets PUBLIC quillomer_core)

  file(STRINGS ${CMAKE_SOURCE_DIR}/fuzz/targets.list QUILLOMER_FUZZ_NAMES)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/targets.list)
  add_custom_target(fuzz_all)
  foreach(name IN LISTS QUILLOMER_FUZZ_NAMES)
    add_executable(fuzz_${name} ${CMAKE_SOURCE_DIR}/fuzz/driver.cpp)
    target_compile_definitions(fuzz_${name} PRIVATE FUZZ_NAME=${name})
    target_link_libraries(fuzz_${name} PRIVATE quillomer_fuzz_targets)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_all fuzz_${name})
  endforeach()
endif()
