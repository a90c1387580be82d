// The recorder: start-up, the capture loop and shutdown.
#pragma once

// The whole program; returns the process exit status.
int tunroMain(int argc, char** argv);
