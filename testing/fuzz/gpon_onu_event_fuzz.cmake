wuro_fuzz(gpon_onu_event_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gpon_onu_event_fuzz.cpp DEPS wuro3_gpon)
