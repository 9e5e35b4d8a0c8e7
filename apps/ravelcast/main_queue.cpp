/*
 * The program-wide single-worker queue named Main.
 */
#include "dispatch_queue.h"
#include "streamer_globals.h"

DispatchQueue mainQueue("Main", 1);
