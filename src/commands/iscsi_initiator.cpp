#include "commands/iscsi_initiator.h"
