# Read by CTest after every other test is declared. A fresh clone has no
# timings of its own, so CTest would start tests in the order they are
# declared and the slow ones, declared late, would run on alone at the end;
# with a cost each starts among the first. The figures are seconds of one
# loaded 15-core run; once CTest has timings of its own, tests not named
# here follow those.
set(_zorvela_test_costs
  26 PlatePoseNetwork.HeldOutClipsThroughTheGuardedDecode
  23 TemporalHeldOut.ShippedNetworksFindFishAndStayQuietWithoutOne
  22 TwoViewRun.RenderPairThroughTheLaunchLine
  18 PlateRunPython.TwentyFourWellsWithBoutsFlashesAnEmptyWellAndARimLarva
  17 TwoViewRun.ThreeFishKeepTheirIdentities
  17 PlateTrackerRun.TheFrameLoopRunsOnTheCallersThread
  14 reader_fuzz.hdf5
  14 TwoViewRun.LearnedCentreProposalsWhereTheSideViewMerges
  14 reader_fuzz.pandas
  13 HeldOutEvaluation.DetectorFindsFishAndIgnoresDistractors
  12 Detection.DriftingFishAreScoredInOneRunAFrameOnEveryThreadCount
  12 PlatePoseNetwork.WellCropNetworkFindsLarvaeThatNeverMoveOnHeldOutPlates
  12 TrackerRun.DetectionRunsOnTheFrameLoopsThread
  12 reader_fuzz.mat
  11 PlateTrackerPlate.ReviewedHeadsOfLarvaeSwimmingAtFiveFramesPerSecond
  10 ViewDetect.GeneratedRenderPairAgainstTheTruth
  10 FeedProcess.AKilledRecordingIsRebuiltFromItsSegmentsOnTheNextStart
  10 PlateTrackerPlate.AFullDiskFailsTheRerunAndKeepsTheEarlierTracks
  10 JointTracker.TruePairingOnGeneratedFrames
  9 PlateRunPython.OversizeClipThroughTheRealFfmpegAndTheCache
  9 DriverRun.TwoJobsShareTheAcceleratorOneAfterTheOther
  9 Detection.ManyThreadsFindWhatOneThreadFinds
  9 CloudStart.VerifiesTheRuntimeBeforeAnyCloudWork
  9 Background.MedianOfSeekedSamplesAndFailures
  8 reader_fuzz.keras-weights
  8 WnetKeyring.InPrivateKeyring
  8 LabelerPage.LabellingInABrowser
  8 PlateRunPython.SixWellsWithALarvaRestingLongerThanTheBackgroundWindow
  8 PlateTrackerPlate.BothModesTrackTheRenderedPlate
  8 PipelineShell.SampleThenImportEveryCapability
  8 WorkerStateFile.StartUpFixturesThroughTheProgram
  8 RepairFixture.RepairsTheBuildRuntimeIntoAReadyEnvironment
  7 TrackPreview.IdleConnectionsNeitherLockOutAViewerNorStay
  7 HeldOutEvaluation.VerifierKeepsTrueFishCrops
  7 HostileFiles.EachEndsInItsReadersOwnError
  7 RecordingCrashRecovery.KillsAtSeededRandomMoments
  7 PipelineShell.DamagedFilesEndInAClearError
  7 PipelineShell.FourthRoundDamagedFilesEndInTheirReadersError
  7 Detection.TheKeptFrameIsCopiedWholeWhileTheTilesAreWritten
  7 TrackingJobCommands.InstalledRuntimeRunsTheTankAndPlateLanes
  7 CaptureManager.EachBadCommandGivesItsLineOnce
  7 ShippedModelsSchool.DetectorFindsTheSchoolInOneViewAndInNine
  6 PoseModelHeldOut.TemplateAgainstRenderedTruth
  6 PipelineDemo.BootstrapBuildsTheWholeProject
  6 WnetService.Http2StreamsWithoutALoginHoldOneBodysWorthAndMeetTheDeadline
  6 TrackerRun.PreviewFramesReachAViewerWhileTheRunGoes
  6 ScenarioInstall.FromTheSignedRegistryWithItsChecks
  6 reader_fuzz.mat-struct
  6 PlateRunPython.SixWellsSwimmingInBoutsAtFiveFramesPerSecond
  6 ShippedModelsDistractors.TrackStaysOnTheFish
  6 TrackerRun.DistractorsDoNotMoveTheTrack
  6 OnnxSmallConvolutions.EveryOutputHasTheBitsOfItsTapsInOrder
  6 RealFootage.GuppiesAtTheProfileSettings
  6 PipelineShell.DoctorManagedRunsAndBadInput
  5 HostileFiles.FourthRoundEachEndsInItsReadersOwnError
  5 TrackerRun.FishLeavingTheArenaIsFlagged
  5 ScenarioRegistryLoad.NetworkCacheAndBuiltIn
  5 ShippedIdentityNetwork.TellsHeldOutIndividualsApartBetterThanRawPixels
  5 PlateLane.StopFailureAndNearMissScenarios
  5 OutsideToolsShell.DoctorCountsHealthyBrokenAndMissing
  5 Detection.UnchangedViewsAreNotRunAgainAndGiveTheSameResult
  5 CameraAlignmentCommandLine.GeneratedTakeOutFileAndExitCodes
  5 Detection.FramesThatNeverRepeatAreComparedOnlyNowAndThen
  5 FeedLoop.AnOutageShowsInTheHeartbeatWhileNoFramesCome
  5 ZebrazoomRun.DryRunCompletedRunAndFailures
  5 HeldOutEvaluation.VerifierRejectsDistractorCrops
  5 DriverRun.EndStatesOfTheChild
  5 PipelineShell.FishPoseDataSetChainsFromCropsToBaseline
  5 KeyringCommands.InPrivateKeyring
  5 Background.ClipsThatStopDecodingMidway
  4 OutsideToolsShell.IdtrackeraiRunOutcomes
  4 Inventory.ProfilesVerifierRodizaAndComputeProbe
  4 OnnxTeams.BandsThatStartEarlyReadOnlyWhatIsDone
  4 TrackerRun.TracingNamesTheContourAndMemoryFinds
  4 FeedProcess.StartFailuresAndCommandLineRefusals
  4 WnetService.AJobEndingOnAFullDiskReachesTheDiskWithTheNextSave
  4 IdentityCalibration.FoldsOneTurnAndScaleKeepingContractAndNeighbours
  4 TwoViewScene.TrueCentresLandOnTheDrawnBodiesInEveryView
  4 ModelReferences.TeamsSharingAnItemGiveTheFloatsOfTheItemAlone
  4 ZebrazoomLaneRun.StopIsSeenWithTheNextLineAndEndsTheToolItself
  4 IdentityCrops.TouchingNeighboursComeFromTheFishsOwnGroup
  4 HelperFixture.RollsBackWhenTheNewProgramDoesNotStayUp
  4 HelperFixture.AppliesTheUpdate
  4 HelperFixture.OldManifestPathsAreResolvedInsideTheFolder
  4 WnetService.BodiesWithoutALoginShareOneBudget
  4 TrackerRun.TemporalLaneRecordsItsDecisions
  4 TrackerRun.ControlFilesThatAreNoStopRequestAreIgnored
  4 DistributedCommands.PreparedSourcesAndTheirRefusals
)
list(LENGTH _zorvela_test_costs _n)
math(EXPR _last "${_n} - 1")
foreach(_i RANGE 0 ${_last} 2)
  math(EXPR _j "${_i} + 1")
  list(GET _zorvela_test_costs ${_i} _cost)
  list(GET _zorvela_test_costs ${_j} _name)
  set_tests_properties(${_name} PROPERTIES COST ${_cost})
endforeach()
