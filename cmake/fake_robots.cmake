# The fake robot platform (Feishu, DingTalk, WeCom over HTTPS with a CA made at start) as a program
# of its own, for the end-to-end tests. Test builds only.
if(QUILLOMER_TESTING)
  add_executable(quillomer_fake_robots
    ${CMAKE_SOURCE_DIR}/tools/fake_robots/main.cpp
    ${CMAKE_SOURCE_DIR}/tests/fakes/robot_platform.cpp
    ${CMAKE_SOURCE_DIR}/tests/fakes/test_ca.cpp
    ${CMAKE_SOURCE_DIR}/tests/fakes/vendor.cpp
    ${CMAKE_SOURCE_DIR}/tests/fakes/vendor_protocols.cpp
    ${CMAKE_SOURCE_DIR}/tests/fakes/http_server.cpp)
  target_include_directories(quillomer_fake_robots PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(quillomer_fake_robots PRIVATE ${QUILLOMER_WARNINGS})
  target_link_libraries(quillomer_fake_robots PRIVATE quillomer_core)
endif()
