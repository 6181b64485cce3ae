wuro_fuzz(olt_events_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/olt_events_fuzz.cpp DEPS wuro3 testkit_wuro_paxu)
