# The fake product service as a program of its own, for the end-to-end tests. Test builds only.
if(QUILLOMER_TESTING)
  add_executable(quillomer_fake_service
    ${CMAKE_SOURCE_DIR}/tools/fake_service/main.cpp
    ${CMAKE_SOURCE_DIR}/tests/fakes/product_service.cpp
    ${CMAKE_SOURCE_DIR}/tests/fakes/product_service_market.cpp
    ${CMAKE_SOURCE_DIR}/tests/fakes/http_server.cpp
    ${CMAKE_SOURCE_DIR}/tests/fakes/test_ca.cpp)
  target_include_directories(quillomer_fake_service PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(quillomer_fake_service PRIVATE ${QUILLOMER_WARNINGS})
  target_link_libraries(quillomer_fake_service PRIVATE quillomer_core)
endif()
