wuro_fuzz(dpoe_rule_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dpoe_rule_fuzz.cpp DEPS wuro_dpoe)
