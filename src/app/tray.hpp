#pragma once
// The tray icon "Test" with "에이전트 열기" (open the console) and "에이전트 종료" (end the agent
// at once), on a background thread of its own.
namespace pemrox::app {

// setup_tray on a thread of its own. Without a desktop session there is no tray; one that cannot be
// shown (the tray support or unnamed.ico missing) ends with a log line. The agent goes on serving.
void start_tray();
// Takes the icon away and joins its thread (at the end of the main entry).
void stop_tray();

}  // namespace pemrox::app
