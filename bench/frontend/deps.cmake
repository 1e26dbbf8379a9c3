target_link_libraries(bench_frontend PRIVATE shell)
target_compile_definitions(bench_frontend PRIVATE ZORVELA_TEST_LAB_CONSOLE="$<TARGET_FILE:lab_console>")
zorvela_needs_at_run(bench_frontend lab_console)
