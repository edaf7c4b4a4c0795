// Made-up but plausible report inputs for the page's tests and its browser
// check: 3 alleles with labels that need escaping, 30 alleles x 2 traits, and 60
// alleles.
#pragma once

#include "output/html_report.h"

HtmlReportInput sample_three_alleles();
HtmlReportInput sample_thirty_alleles_two_traits();
// The largest the pictures are made for, with long labels.
HtmlReportInput sample_sixty_alleles();

// How many heat-map cells the page must draw: estimable pairs over all traits.
int estimable_pairs(const HtmlReportInput& input);
