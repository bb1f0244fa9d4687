# Media commands: `formats`, `minfo` and `scale`, answered by the image,
# PDF and icon families.
target_sources(trovia_agent_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/inf_cmd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scale_cmd.cpp
)
# The leak checker's suppressions are looked up by symbol, which nothing in
# the library references: every program that links the agent compiles them.
target_sources(trovia_agent_core INTERFACE ${CMAKE_CURRENT_LIST_DIR}/media_lsan.cpp)
