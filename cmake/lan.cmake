# The headless LAN node: the program's commands without a window, for the LAN tests (test builds).
if(QUILLOMER_TESTING)
  add_executable(quillomer_lan_node ${CMAKE_SOURCE_DIR}/tools/lan_node.cpp)
  target_link_libraries(quillomer_lan_node PRIVATE quillomer_core)
endif()
