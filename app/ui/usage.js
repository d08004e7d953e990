// Usage view of the capabilities tab. Publishes ServiceUsage; the view
// itself arrives with the capabilities tab.
(function (global) {
  'use strict';
  global.ServiceUsage = Object.freeze({});
})(typeof window !== 'undefined' ? window : globalThis);
