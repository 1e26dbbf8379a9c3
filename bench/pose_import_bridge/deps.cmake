target_link_libraries(bench_pose_import_bridge PRIVATE ${ZORVELA_HDF5_CPP} PkgConfig::ZORVELA_HDF5)
