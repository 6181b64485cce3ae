wuro_fuzz(dpoe_answer_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dpoe_answer_fuzz.cpp DEPS wuro_dpoe testkit_wuro_dpoe)
