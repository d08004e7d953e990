// Model-provider editor of the capabilities tab. Publishes
// KESTRUNE_MODEL_PROVIDERS; the editor itself arrives with the capabilities tab.
(function (global) {
  'use strict';
  global.KESTRUNE_MODEL_PROVIDERS = Object.freeze({});
})(typeof window !== 'undefined' ? window : globalThis);
