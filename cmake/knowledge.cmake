# The site's project table of the knowledge hints, checked and compiled in.
#   config/knowledge.json --gen_knowledge--> generated/knowledge_site_data.cpp
add_executable(tw_gen_knowledge tools/gen_knowledge.cpp src/knowledge/site_data.cpp src/common/unicode.cpp
  src/common/utf8.cpp)
target_include_directories(tw_gen_knowledge PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tools)
target_link_libraries(tw_gen_knowledge PRIVATE nlohmann_json::nlohmann_json PkgConfig::ICU)

set(TW_KNOWLEDGE_GENERATED ${CMAKE_BINARY_DIR}/generated/knowledge_site_data.cpp)
add_custom_command(
  OUTPUT ${TW_KNOWLEDGE_GENERATED}
  COMMAND tw_gen_knowledge ${CMAKE_SOURCE_DIR} ${TW_KNOWLEDGE_GENERATED}
  DEPENDS tw_gen_knowledge ${CMAKE_SOURCE_DIR}/config/knowledge.json
  COMMENT "Projekttabelle der Wissens-Hints einbauen")
target_sources(tallowick_core PRIVATE ${TW_KNOWLEDGE_GENERATED})
