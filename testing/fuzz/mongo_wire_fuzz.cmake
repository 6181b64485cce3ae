wuro_fuzz(mongo_wire_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mongo_wire_fuzz.cpp DEPS testkit_mongo)
