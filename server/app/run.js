'use strict';
// Placeholder until the server lands.
