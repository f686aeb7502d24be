# The fake AI vendor as a program of its own, for the end-to-end tests (which run in Node and drive
# the real program against it). Test builds only.
if(QUILLOMER_TESTING)
  add_executable(quillomer_fake_vendor
    ${CMAKE_SOURCE_DIR}/tools/fake_vendor/main.cpp
    ${CMAKE_SOURCE_DIR}/tests/fakes/vendor.cpp
    ${CMAKE_SOURCE_DIR}/tests/fakes/vendor_protocols.cpp
    ${CMAKE_SOURCE_DIR}/tests/fakes/http_server.cpp)
  target_include_directories(quillomer_fake_vendor PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(quillomer_fake_vendor PRIVATE ${QUILLOMER_WARNINGS})
  target_link_libraries(quillomer_fake_vendor PRIVATE quillomer_core)
endif()
