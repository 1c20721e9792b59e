// Test support shared by every test program.
#pragma once
