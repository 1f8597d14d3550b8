# SPDX-License-Identifier: MIT
# The gateway's reader of commands from MQTT.
jorvanel_add_fuzzer(fuzz_downlink SOURCES fuzz_downlink.cpp LIBS jorvanel_listen_core)
