# The whole road goes through the launch line: the extension module must be
# built, and the identity scorer judges the tracks.
zorvela_needs_at_run(bench_dedor_view_runtime dedor_view_runtime)
target_link_libraries(bench_dedor_view_runtime PRIVATE group_tracker_lib)
target_include_directories(bench_dedor_view_runtime PRIVATE ${CMAKE_SOURCE_DIR}/v2/local/dedor_view_runtime/tests)
