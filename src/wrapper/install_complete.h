// What every front end does once an install has completed: the engine's
// links (CreateLinks) and the client's start request (LaunchProtocol). Both
// read GlobalConfig at the moment of the call, run on the caller's thread and
// throw nothing.
#pragma once

// The desktop and start-menu links, by the configuration's two link
// switches (only 1 creates):
// - the user unticked the window's desktop option (desktop option changed,
//   switch 0): no desktop link, and the once-flag
//   "dider.sdk.desktop_link.mark" is set so that none is made later;
// - otherwise the desktop link unless the once-flag is set;
// - the start-menu link by its own switch.
void CreateLinks();

// Hands the client its start request: the configured ready-made command
// (silent unless the pullup type is 1), else the app's start command when an
// app is installed, else the client's activation. Logs "Fail to launch
// market!!" when the hand-over failed and always reports
// "installer_launch_store" with the result and the command used.
void LaunchProtocol();
