wuro_fuzz(mongo_pipeline_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mongo_pipeline_fuzz.cpp DEPS testkit_mongo)
