// Resource ids of the window program.
#pragma once

#define IDI_KESTRAVA 1
#define IDI_FOLDER 2
