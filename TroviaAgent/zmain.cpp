// TroviaAgent: the command-line agent the media server runs.
#include "agent_main.h"

int main(int argc, char **argv) { TRAgentMain(argc, argv); }
