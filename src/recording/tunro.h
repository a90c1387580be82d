// The recorder: start-up, the capture loop and shutdown.
#pragma once

// The exit status when the recording failed (an audio write fell short, the stream's
// accounting went wrong, or a statistics block was written short).
inline constexpr int kExitRecordingFailed = 3;

// The exit status of a run in which no connection succeeded (every attempt failed until
// timetostop or a stop signal): nothing was recorded.
inline constexpr int kExitNothingRecorded = 4;

// The whole program; returns the process exit status.
int tunroMain(int argc, char** argv);
