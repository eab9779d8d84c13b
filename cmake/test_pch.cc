// Carries the precompiled gtest and gmock headers that every test reuses.
