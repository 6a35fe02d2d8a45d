#pragma once
// Start and end of the image IO: the process-wide hooks and settings and
// the file-format registry. Run once, before and after everything else of
// the image IO (the app calls them at start-up and shut-down).

void ViruzIvIOInitialization();
void ViruzIvIOFinalization();
