zorvela_needs_at_run(bench_agent_entry agent_entry)
# The agent bench reads the engine bench's generated track.
target_include_directories(bench_agent_entry PRIVATE ${CMAKE_SOURCE_DIR}/bench/ethology_engine)
