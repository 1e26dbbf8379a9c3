target_link_libraries(bench_group_tracker PRIVATE ${OpenCV_LIBS})
target_include_directories(bench_group_tracker PRIVATE ${CMAKE_SOURCE_DIR}/v2/local/group_tracker/tests)
