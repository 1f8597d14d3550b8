# SPDX-License-Identifier: MIT
# The gateway: its pure parts (printed forms, commands from MQTT) as units,
# the program end to end in private network namespaces.
find_package(nlohmann_json 3 REQUIRED)
jorvanel_add_test(test_listen_units
  SOURCES test_listen_units.cpp
  LIBS jorvanel_listen_core)

jorvanel_add_test(test_tools_listen
  SOURCES test_tools_listen.cpp
  LIBS jorvanel_tools_testkit nlohmann_json::nlohmann_json
  NETNS)
add_dependencies(test_tools_listen jorvanel_listen jorvaneldb_csv)

add_library(jorvanel_listen_testkit STATIC tools/broker.cpp)
target_link_libraries(jorvanel_listen_testkit PUBLIC jorvanel_tools_testkit)
target_compile_options(jorvanel_listen_testkit PRIVATE ${JORVANEL_WARNINGS})
jorvanel_add_test(test_tools_listen_mqtt
  SOURCES test_tools_listen_mqtt.cpp
  LIBS jorvanel_listen_testkit nlohmann_json::nlohmann_json
  NETNS)
add_dependencies(test_tools_listen_mqtt jorvanel_listen)
