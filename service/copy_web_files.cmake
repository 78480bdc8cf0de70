# cmake -DSOURCE=web -DDESTINATION=DIR -P copy_web_files.cmake: the panel's
# pages to DIR, and uPlot to DIR/vendor where `npm ci --prefix web` has
# installed it (and none where it has not, so that the panel is off).
file(COPY ${SOURCE}/index.html ${SOURCE}/panel.js ${SOURCE}/panel.css ${SOURCE}/favicon.svg DESTINATION ${DESTINATION})
set(uplot ${SOURCE}/node_modules/uplot/dist)
if(EXISTS ${uplot}/uPlot.iife.min.js)
  file(COPY ${uplot}/uPlot.iife.min.js ${uplot}/uPlot.min.css DESTINATION ${DESTINATION}/vendor)
else()
  file(REMOVE_RECURSE ${DESTINATION}/vendor)
endif()
