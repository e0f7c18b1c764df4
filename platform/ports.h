// outp/inp of the RTC ports 0x70/0x71, reaching a software model of the
// MC146818 bound to the process clock (the local clock follows the model).
//
// Register A (0x0A) reads CHRONARK_RTC_REGA (default 0x2B) with bit 7 (UIP)
// set during the last 2 ms before each whole second. Register 0x00 reads the
// local seconds in BCD; writing it moves the clock by the difference of the
// written and the current second. Writing register A with divider 11x holds
// the chain in reset; writing divider 010 releases it at local time L and
// steps the clock by 1 - d - 1/(2 rate) - frac(L), where d is 0.5 s for an
// AT-standard chip and 1.0 s for the other kind.
#pragma once

enum rtc_chip { RTC_CHIP_AT = 0, RTC_CHIP_LATE = 1 };

// Configure the model (start-up, from CHRONARK_RTC and CHRONARK_RTC_REGA).
void rtc_model_configure(rtc_chip chip, int register_a);

void outp(int port, int value);
int inp(int port);   // 0..255; a killed thread ends here
