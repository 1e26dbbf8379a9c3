target_link_libraries(bench_freeswim_bridge PRIVATE ${OpenCV_LIBS})
