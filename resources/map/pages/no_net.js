// The page shown when the online map page cannot be reached: it answers
// every function of a map page without doing anything and reports ready.
(function () {
  'use strict';
  var names = ['ClearAll_N', 'AddGLatLng_N', 'DrawHisPath_N', 'ClearAll_O', 'ModifyMark_O', 'DelMark_O',
    'SelMarker', 'RenewMark_O', 'FindAndPanto_O', 'readFileOfGroup', 'readFile', 'writeFile', 'clearmap',
    'setGeoFenceEditMode', 'showPolyShape', 'hidePolyShape'];
  names.forEach(function (n) { window[n] = function () { return ''; }; });
  window.onGeoFenceRange = function () { return 'inside'; };
  window.GetMapState = function () { return JSON.stringify({ page: 'no_net', markers: [] }); };
  document.addEventListener('DOMContentLoaded', function () {
    if (window.qt && window.qt.webChannelTransport && window.QWebChannel) {
      new window.QWebChannel(window.qt.webChannelTransport, function (channel) {
        channel.objects.bridge.navigate('app:MapReady&');
      });
    }
  });
}());
