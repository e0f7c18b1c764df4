// RTC type identification: a trial shift, then a check of the next offset.
#pragma once

// One step of the identification with this cycle's offset.
void identify_rtc(double offset);
