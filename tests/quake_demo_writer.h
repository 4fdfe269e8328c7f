// Builds Quake recordings for tests and the sample demos (filled in with the Quake tests).
#pragma once
