#pragma once
/// The live lobby scout: the poller that finds the lobby file of the match being loaded
/// (poller.hpp), the safe reading of that file from the shared temporary folder
/// (lobby_files.hpp), the scouting of its players on the service and the merging of what save
/// files and replays tell about it (scout.hpp). The start-up owns one `LobbyPoller`; the lobby
/// commands call `scout_lobby` and `match_lobby_players`.

#include "lobby/lobby_files.hpp"
#include "lobby/poller.hpp"
#include "lobby/save_files.hpp"
#include "lobby/scout.hpp"
